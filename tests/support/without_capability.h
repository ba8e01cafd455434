#pragma once
// Takes one capability out of the calling thread's effective set for the
// guard's life, as a root without it (a container's default set has no
// CAP_SYS_PTRACE) would run: the thread's own looks then meet what such a
// process meets. Capabilities are per thread; the permitted set keeps it,
// so the destructor raises it again. Does nothing for a thread that does
// not have it (a test run as an ordinary user).
//
//   test::WithoutCapability noPtrace(CAP_SYS_PTRACE);
//   ... /proc/<other account's pid>/cwd now answers EACCES ...
//
// Thread safety: acts on the calling thread only; destroy it there.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace test {

class WithoutCapability
{
public:
    explicit WithoutCapability(int capability) : m_capability(capability)
    {
        if (!read(m_saved))
            return;
        const unsigned word = unsigned(capability) / 32;
        const __u32 bit = __u32(1) << (unsigned(capability) % 32);
        if (!(m_saved[word].effective & bit))
            return;
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        lowered[word].effective &= ~bit;
        m_dropped = write(lowered);
    }
    ~WithoutCapability()
    {
        if (m_dropped)
            write(m_saved);
    }
    WithoutCapability(const WithoutCapability &) = delete;
    WithoutCapability &operator=(const WithoutCapability &) = delete;

    // Whether the thread had it and no longer has it.
    bool dropped() const { return m_dropped; }

private:
    static bool read(__user_cap_data_struct (&data)[2])
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        return ::syscall(SYS_capget, &header, data) == 0;
    }
    static bool write(__user_cap_data_struct (&data)[2])
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        return ::syscall(SYS_capset, &header, data) == 0;
    }

    int m_capability;
    __user_cap_data_struct m_saved[2] = {};
    bool m_dropped = false;
};

} // namespace test
