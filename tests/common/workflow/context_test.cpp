// Run contexts: what a child shares and copies, and what a run's context
// does with its objects when it goes.
#include "common/communication/basechannel.h"
#include "common/workflow/expressionevaluator.h"
#include "common/workflow/workflowcontext.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QPointer>

#include <gtest/gtest.h>

namespace vrk::workflow {
namespace {

// A copy of a context is a child one level deeper: it shares the creators, the evaluator and the
// assets with its parent, while its values and objects maps are its own copies that it may change
// freely.
TEST(WorkflowContext, ChildSharesServicesAndCopiesMaps)
{
    BlockCreators creators;
    AssetMap assets;
    QObject object;
    WorkflowContext root;
    root.creators = &creators;
    root.evaluator = std::make_shared<ExpressionEvaluator>();
    root.assets = &assets;
    root.values = {{"preset", 1}};
    root.objects = {{"thing", &object}};
    // A context made without a parent starts at depth 1, and each copy adds one: child 2,
    // grandchild 3.
    EXPECT_EQ(root.depth, 1);

    {
        WorkflowContext child(root);
        WorkflowContext grandchild(child);
        EXPECT_EQ(child.depth, 2);
        EXPECT_EQ(grandchild.depth, 3);
        EXPECT_EQ(child.creators, &creators);
        EXPECT_EQ(child.evaluator, root.evaluator);
        // Three owners of one evaluator: root, child and grandchild hold the same one rather than
        // each getting its own.
        EXPECT_EQ(root.evaluator.use_count(), 3);
        EXPECT_EQ(grandchild.assets, &assets);
        EXPECT_EQ(child.objects.value("thing"), &object);
        EXPECT_FALSE(child.finalResponseSent);

        child.values.insert("preset", 2);
        child.addValues({{"rest.url", "/a"}, {"more", true}});
        child.objects.remove("thing");
        // The child's insert, addValues and remove all left the root's maps as they were.
        EXPECT_EQ(root.values, (QVariantMap{{"preset", 1}}));
        EXPECT_EQ(root.objects.size(), 1);
        // The grandchild was copied before the child changed "preset", so it still holds 1.
        EXPECT_EQ(grandchild.values.value("preset"), 1);
        // The grandchild's objects are its own copy; it leaves them alone.
        grandchild.objects.clear();
    }
    // With child and grandchild destroyed, the root is again the evaluator's only owner.
    EXPECT_EQ(root.evaluator.use_count(), 1);
}

TEST(WorkflowContext, AddValuesOverwritesAndKeepsTheRest)
{
    WorkflowContext context;
    context.values = {{"rest.url", "/preset"}, {"kept", 1}};
    context.addValues({{"rest.url", "/request"}, {"new", "x"}});
    EXPECT_EQ(context.values,
              (QVariantMap{{"rest.url", "/request"}, {"kept", 1}, {"new", "x"}}));
}

// Only a run's context (depth 2) closes its channels and deletes its
// objects, and it never touches what is not a channel beyond deleting it.
TEST(WorkflowContext, OnlyARunsContextReleasesItsObjects)
{
    // Depth 1 is a context made directly, 2 is a copy of the root, and 3 is a copy of that copy.
    for (int depth : {1, 2, 3}) {
        SCOPED_TRACE(depth);
        auto *buffer = new QBuffer;
        buffer->open(QIODevice::ReadWrite);
        QPointer<communication::BaseChannel> channel =
            new communication::BaseChannel(buffer, QStringLiteral("test"), [] { return nullptr; });
        QPointer<QObject> plain = new QObject;
        {
            WorkflowContext root;
            std::unique_ptr<WorkflowContext> context;
            std::unique_ptr<WorkflowContext> middle;
            if (depth == 1) {
                context = std::make_unique<WorkflowContext>();
            } else if (depth == 2) {
                context = std::make_unique<WorkflowContext>(root);
            } else {
                middle = std::make_unique<WorkflowContext>(root);
                context = std::make_unique<WorkflowContext>(*middle);
            }
            ASSERT_EQ(context->depth, depth);
            // The null entry must be passed over when a run's context releases its objects.
            context->objects = {{"rest", channel.data()}, {"other", plain.data()}, {"empty", nullptr}};
        }
        const bool released = depth == 2;
        ASSERT_FALSE(channel.isNull());
        // This is checked before any event is delivered: a run's context closes the channel's
        // device at once, whereas deleting waits.
        EXPECT_EQ(buffer->isOpen(), !released);
        // Deletion is deferred, so the QPointers turn null only once the posted deferred deletes
        // have been delivered.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(channel.isNull(), released);
        EXPECT_EQ(plain.isNull(), released);
        // Where nothing was released, the test deletes the objects itself; after a release both
        // pointers are null and these deletes do nothing.
        delete channel.data();
        delete plain.data();
    }
}

} // namespace
} // namespace vrk::workflow
