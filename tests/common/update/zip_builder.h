#pragma once
// Writes zip archives byte by byte, for tests that need entries no zip
// program would make: names with NUL or "..", links and other special files,
// the enciphered flag, wrong checksums and cut or damaged streams.
//
//   test::ZipBuilder zip;
//   zip.add("a", "text");                  // stored, regular file 0644
//   zip.add("link", "/etc", 0120777);      // a symbolic link
//   auto cut = test::ZipBuilder::entry("d", big);
//   cut.deflate = true;
//   cut.recordedSize = big.size() + 1;     // the stream ends one byte early
//   zip.add(cut);
//   ASSERT_TRUE(zip.write(path));

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtEndian>

#include <optional>
#include <vector>

#include <zlib.h>

namespace test {

class ZipBuilder
{
public:
    struct Entry
    {
        QByteArray name;
        QByteArray data;
        bool deflate = false;
        // Unix mode; type and permission bits of the external attributes.
        quint32 mode = 0100644;
        // Bit 0: enciphered.
        quint16 flags = 0;
        std::optional<quint32> crc;          // default: the data's own
        std::optional<quint32> recordedSize; // default: the data's size
        // Applied to the stored bytes after compression.
        std::optional<QByteArray> storedOverride;
        // The directory entry claims an extra field of this length without
        // holding one.
        quint16 claimedExtra = 0;
    };

    static Entry entry(const QByteArray &name, const QByteArray &data, quint32 mode = 0100644)
    {
        Entry e;
        e.name = name;
        e.data = data;
        e.mode = mode;
        return e;
    }

    void add(const QByteArray &name, const QByteArray &data, quint32 mode = 0100644)
    {
        add(entry(name, data, mode));
    }
    void add(const Entry &entry) { m_entries.push_back(entry); }

    QByteArray build() const
    {
        QByteArray out;
        QByteArray directory;
        for (const Entry &e : m_entries) {
            const QByteArray stored = e.storedOverride ? *e.storedOverride : (e.deflate ? rawDeflate(e.data) : e.data);
            const quint32 crc = e.crc ? *e.crc : quint32(::crc32(0, reinterpret_cast<const Bytef *>(e.data.constData()),
                                                                 uInt(e.data.size())));
            const quint32 size = e.recordedSize ? *e.recordedSize : quint32(e.data.size());
            const quint16 method = e.deflate ? 8 : 0;
            const quint32 offset = quint32(out.size());

            put32(out, 0x04034b50);
            put16(out, 20);
            put16(out, e.flags);
            put16(out, method);
            put16(out, 0);      // time
            put16(out, 0x21);   // date: 1980-01-01
            put32(out, crc);
            put32(out, quint32(stored.size()));
            put32(out, size);
            put16(out, quint16(e.name.size()));
            put16(out, 0);
            out += e.name;
            out += stored;

            put32(directory, 0x02014b50);
            put16(directory, (3 << 8) | 20); // made on Unix
            put16(directory, 20);
            put16(directory, e.flags);
            put16(directory, method);
            put16(directory, 0);
            put16(directory, 0x21);
            put32(directory, crc);
            put32(directory, quint32(stored.size()));
            put32(directory, size);
            put16(directory, quint16(e.name.size()));
            put16(directory, e.claimedExtra);
            put16(directory, 0); // comment
            put16(directory, 0); // disk
            put16(directory, 0); // internal attributes
            put32(directory, e.mode << 16);
            put32(directory, offset);
            directory += e.name;
        }
        const quint32 directoryOffset = quint32(out.size());
        out += directory;
        put32(out, 0x06054b50);
        put16(out, 0);
        put16(out, 0);
        put16(out, quint16(m_entries.size()));
        put16(out, quint16(m_entries.size()));
        put32(out, quint32(directory.size()));
        put32(out, directoryOffset);
        put16(out, 0);
        return out;
    }

    bool write(const QString &path) const
    {
        QFile file(path);
        const QByteArray bytes = build();
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    static QByteArray rawDeflate(const QByteArray &data)
    {
        z_stream stream{};
        if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return QByteArray();
        QByteArray out(int(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
        stream.avail_in = uInt(data.size());
        stream.next_out = reinterpret_cast<Bytef *>(out.data());
        stream.avail_out = uInt(out.size());
        const int rc = deflate(&stream, Z_FINISH);
        out.resize(int(stream.total_out));
        deflateEnd(&stream);
        return rc == Z_STREAM_END ? out : QByteArray();
    }

private:
    static void put16(QByteArray &out, quint16 value)
    {
        char bytes[2];
        qToLittleEndian(value, bytes);
        out.append(bytes, 2);
    }
    static void put32(QByteArray &out, quint32 value)
    {
        char bytes[4];
        qToLittleEndian(value, bytes);
        out.append(bytes, 4);
    }

    std::vector<Entry> m_entries;
};

} // namespace test
