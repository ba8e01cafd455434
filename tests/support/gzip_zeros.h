#pragma once
// The gzip of a run of zeros, as a compressing server sends it: about a
// thousandth of what it inflates to, made in a moment however large.
//
//   const QByteArray body = test::gzipOfZeros(1024);  // 1 GiB of zeros in about 1 MiB
//   server.route("/z", [body](const test::HttpRequest &, int) {
//       return test::HttpScript().head(200, body.size(), {{"Content-Encoding", "gzip"}}).write(body).close();
//   });
//
// Every mebibyte is compressed on its own (a full flush), so the stream is
// one block said again and again; only its trailer counts them all.
// Empty when zlib fails.

#include <QByteArray>

#include <zlib.h>

namespace test {

inline QByteArray gzipOfZeros(int mebibytes)
{
    constexpr int kPiece = 1024 * 1024;
    if (mebibytes < 1)
        return QByteArray();
    QByteArray zeros(kPiece, '\0');
    QByteArray out(kPiece, Qt::Uninitialized);
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    const auto compress = [&](QByteArray &input, int flush) {
        z.next_in = reinterpret_cast<Bytef *>(input.data());
        z.avail_in = uInt(input.size());
        z.next_out = reinterpret_cast<Bytef *>(out.data());
        z.avail_out = uInt(out.size());
        const int rc = deflate(&z, flush);
        if ((rc != Z_OK && rc != Z_STREAM_END) || z.avail_in != 0)
            return QByteArray();
        return QByteArray(out.constData(), out.size() - int(z.avail_out));
    };
    QByteArray none;
    const QByteArray first = compress(zeros, Z_FULL_FLUSH); // with the gzip header
    const QByteArray piece = compress(zeros, Z_FULL_FLUSH);
    const QByteArray again = compress(zeros, Z_FULL_FLUSH);
    const QByteArray end = compress(none, Z_FINISH);
    deflateEnd(&z);
    // A piece that came out otherwise the second time could not be repeated.
    if (first.isEmpty() || piece.isEmpty() || piece != again || end.size() < 8)
        return QByteArray();

    QByteArray stream = first;
    stream.reserve(first.size() + (mebibytes - 1) * piece.size() + end.size());
    for (int i = 1; i < mebibytes; ++i)
        stream += piece;
    stream += end.left(end.size() - 8);
    const uLong pieceCrc = crc32(0L, reinterpret_cast<const Bytef *>(zeros.constData()), uInt(kPiece));
    uLong crc = pieceCrc;
    for (int i = 1; i < mebibytes; ++i)
        crc = crc32_combine(crc, pieceCrc, kPiece);
    const quint32 size = quint32(quint64(mebibytes) * kPiece);
    for (const quint32 word : {quint32(crc), size}) {
        for (int shift = 0; shift < 32; shift += 8)
            stream += char((word >> shift) & 0xff);
    }
    return stream;
}

} // namespace test
