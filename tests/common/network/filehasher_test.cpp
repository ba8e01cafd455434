/*
 * FileHasher computes several digests in one pass over data fed in pieces, then returns them keyed
 * by lowercase algorithm name as hex text. Only the algorithms given at construction appear in the
 * result. Splitting the input, including into empty pieces, must not change the result.
 * Construction throws vrk::Exception naming the numeric value of the first algorithm it doesn't
 * support.
 */
#include "common/network/filehasher.h"

#include "common/base/exception.h"

#include <gtest/gtest.h>

namespace {

// The three algorithms that construction accepts in these tests.
const QSet<QCryptographicHash::Algorithm> kAll = {QCryptographicHash::Md5, QCryptographicHash::Sha1,
                                                  QCryptographicHash::Sha256};

TEST(FileHasher, StandardDigestsOfAbcByName)
{
    vrk::FileHasher hasher(kAll);
    hasher.addData(std::string("abc"));
    const auto result = hasher.result();
    // One entry per requested algorithm.
    ASSERT_EQ(result.size(), 3);
    EXPECT_EQ(result.value("md5"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(result.value("sha1"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(result.value("sha256"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileHasher, PiecesGiveTheSameResultAsOneFeed)
{
    std::string data;
    for (int i = 0; i < 300000; ++i)
        data.push_back(char(i * 7));
    vrk::FileHasher whole(kAll);
    whole.addData(data);
    vrk::FileHasher pieces(kAll);
    // Pieces below and above the size digested in parallel.
    pieces.addData(data.substr(0, 1));
    pieces.addData(data.substr(1, 65535));
    pieces.addData(std::string());
    pieces.addData(data.substr(65536));
    EXPECT_EQ(whole.result(), pieces.result());
}

TEST(FileHasher, OnlyRequestedDigestsAreReturned)
{
    // No data is fed, so the result is the SHA-1 of empty input.
    vrk::FileHasher hasher({QCryptographicHash::Sha1});
    const auto result = hasher.result();
    EXPECT_EQ(result.keys(), QStringList{"sha1"});
    EXPECT_EQ(result.value("sha1"), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(FileHasher, UnsupportedAlgorithmIsRefusedByNumber)
{
    // The message shows the algorithm enum's integer value, not its name.
    const struct
    {
        QCryptographicHash::Algorithm algorithm;
        const char *message;
    } cases[] = {
        {QCryptographicHash::Sha512, "Unsupported Hash algorithm: 6"},
        {QCryptographicHash::Md4, "Unsupported Hash algorithm: 0"},
        {QCryptographicHash::Sha3_256, "Unsupported Hash algorithm: 12"},
    };
    for (const auto &c : cases) {
        try {
            // Md5 is supported, so the exception comes from the second algorithm.
            vrk::FileHasher hasher({QCryptographicHash::Md5, c.algorithm});
            ADD_FAILURE() << c.message;
        } catch (const vrk::Exception &e) {
            EXPECT_EQ(e.message().toStdString(), c.message);
        }
    }
}

} // namespace
