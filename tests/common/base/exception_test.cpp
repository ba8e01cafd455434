/*
 * Tests the vrk::Exception family. clone() and raise() on any kind are expected to yield a plain
 * vrk::Exception with the same message and hint, so a failure can cross threads without its
 * subclass. Copy constructors must keep subclass data such as a code or a key list. The tests also
 * check which base class catches each kind, and that what() returns one stable C string that
 * several threads can read at once. cases() builds one instance of each kind on demand.
 */
#include "common/base/exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

struct Case
{
    const char *name;
    std::function<vrk::Exception *()> make;
};

const std::vector<Case> &cases()
{
    // Built once on first use. Each make returns a new exception that the caller owns.
    static const std::vector<Case> all{
        {"base", [] { return new vrk::Exception("plain"); }},
        {"config", [] { return new vrk::ConfigException("cfg"); }},
        {"invalid", [] { return new vrk::InvalidValueException("bad value"); }},
        {"missing", [] { return new vrk::MissingKeyException("missing"); }},
        {"unknown", [] { return new vrk::UnknownKeyException("Unknown keys in config: a,b", {"a", "b"}); }},
        {"rest", [] { return new vrk::RestException(500, "The cert file is not valid"); }},
        {"workflow", [] { return new vrk::workflow::WorkflowException("Cannot send message to Frontend"); }},
        {"skip", [] { return new SkipProcessingException(""); }},
        {"with a hint", [] { return new vrk::MissingKeyException("missing", "in /etc/xdg/Korvan/Velmora.conf"); }},
    };
    return all;
}

// The hint travels with the message: a failure handed from thread to thread
// still says what to look at.
TEST(ExceptionTest, CloneAndRaiseYieldPlainExceptionWithSameMessageAndHint)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<vrk::Exception> original(c.make());
        std::unique_ptr<vrk::Exception> copy(original->clone());
        EXPECT_EQ(typeid(*copy), typeid(vrk::Exception));
        EXPECT_EQ(copy->message(), original->message());
        EXPECT_EQ(copy->hint(), original->hint());
        // Copying through the base class slices the object to vrk::Exception but keeps the hint.
        EXPECT_EQ(vrk::Exception(*original).hint(), original->hint());

        // raise() must throw. The ConfigException handler comes first, so a subclass thrown by
        // raise() is caught there and fails the test.
        try {
            original->raise();
            FAIL() << "raise returned";
        } catch (const vrk::ConfigException &) {
            FAIL() << "raised a subclass";
        } catch (const vrk::Exception &e) {
            EXPECT_EQ(typeid(e), typeid(vrk::Exception));
            EXPECT_EQ(e.message(), original->message());
            EXPECT_EQ(e.hint(), original->hint());
        }
    }
}

TEST(ExceptionTest, SubclassDataIsCopiedButNotCloned)
{
    vrk::RestException rest(500, "x");
    vrk::RestException restCopy(rest);
    EXPECT_EQ(restCopy.code(), 500);

    vrk::UnknownKeyException unknown("Unknown keys in config: a", {"a"});
    vrk::UnknownKeyException unknownCopy(unknown);
    EXPECT_EQ(unknownCopy.keys(), QStringList{"a"});
    std::unique_ptr<vrk::Exception> clone(unknown.clone());
    // clone() drops the subclass, so keys() cannot be reached through a clone.
    EXPECT_EQ(dynamic_cast<vrk::UnknownKeyException *>(clone.get()), nullptr);
}

TEST(ExceptionTest, HierarchyCatchesAsDeclared)
{
    EXPECT_THROW(throw vrk::MissingKeyException("m"), vrk::ConfigException);
    EXPECT_THROW(throw vrk::InvalidValueException("m"), vrk::ConfigException);
    EXPECT_THROW(throw vrk::RestException(400, "m"), vrk::Exception);
    EXPECT_THROW(throw SkipProcessingException(""), vrk::Exception);
}

TEST(ExceptionTest, WhatIsStableAndSafeAcrossThreads)
{
    const vrk::Exception empty("");
    // An empty message yields an empty C string, not a null pointer.
    EXPECT_STREQ(empty.what(), "");

    const vrk::Exception e(QStringLiteral("Can't read config from /etc/x"));
    const char *first = e.what();
    // The same pointer comes back on every call, so the converted text is kept in the object.
    EXPECT_EQ(first, e.what());
    EXPECT_STREQ(first, "Can't read config from /etc/x");

    std::vector<std::thread> threads;
    std::vector<std::string> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { seen[i] = e.what(); });
    for (auto &t : threads)
        t.join();
    for (const auto &s : seen)
        EXPECT_EQ(s, "Can't read config from /etc/x");
}

} // namespace
