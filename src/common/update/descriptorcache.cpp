/*
 * Keeps one parsed descriptor per path and signature flag behind a read-write lock. Lookups share
 * the lock, and a miss retakes it exclusively, parses and stores the result. A descriptor whose
 * reading or parsing throws is never stored. Removal drops both flag entries and lets the last
 * holder destroy them.
 */
#include "common/update/descriptorcache.h"

#include <QReadLocker>
#include <QReadWriteLock>
#include <QWriteLocker>

#include <map>
#include <utility>

namespace vrk::update {

namespace {

using CacheKey = std::pair<QString, bool>;

struct DescriptorCache
{
    QReadWriteLock lock;
    std::map<CacheKey, std::shared_ptr<const PackageDescriptor>> entries;
};

DescriptorCache &descriptorCache()
{
    // A function-local static is initialised once, thread-safely, on first use.
    static DescriptorCache cache;
    return cache;
}

} // namespace

std::shared_ptr<const PackageDescriptor> getCachedDescriptor(const QString &path, bool skipSignature)
{
    DescriptorCache &cache = descriptorCache();
    const CacheKey key(path, skipSignature);
    {
        QReadLocker lock(&cache.lock);
        const auto it = cache.entries.find(key);
        if (it != cache.entries.end())
            return it->second;
    }
    QWriteLocker lock(&cache.lock);
    // Another thread may have read it while no lock was held.
    const auto it = cache.entries.find(key);
    if (it != cache.entries.end())
        return it->second;
    // Parsing happens under the write lock, so every other lookup waits for it.
    auto descriptor = std::make_shared<PackageDescriptor>(path, skipSignature);
    descriptor->parse();
    // The cached object keeps its parsed fields but not the YAML tree.
    descriptor->releaseTree();
    cache.entries.emplace(key, descriptor);
    return descriptor;
}

void removeCachedDescriptor(const QString &path)
{
    DescriptorCache &cache = descriptorCache();
    // Indexed by the flag, false at 0 and true at 1.
    std::shared_ptr<const PackageDescriptor> removed[2];
    {
        QWriteLocker lock(&cache.lock);
        for (const bool skipSignature : {false, true}) {
            const auto it = cache.entries.find(CacheKey(path, skipSignature));
            if (it != cache.entries.end()) {
                removed[skipSignature] = std::move(it->second);
                cache.entries.erase(it);
            }
        }
    }
    // The last holder, possibly this call, destroys the descriptor outside the lock.
}

} // namespace vrk::update
