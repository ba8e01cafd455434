/*
 * Calls option() first so its checks and logs still run, and an invalid result comes back as it
 * is.
 */
#include "extensions/workflowblocks/dataoption.h"

namespace vrk::workflowblocks {

QVariant dataOption(workflow::BaseWorkflowBlock &block, const QString &name)
{
    QVariant resolved = block.option(name);
    const QVariant raw = block.values.value(name);
    const auto spec = block.declaredOptions.value(name);
    if (resolved.isValid() && (spec.flags & workflow::OptionReference) && raw.type() == QVariant::String) {
        const QString text = raw.toString();
        // Only in this case is a "&key" string replaced by the context's value under key, so
        // "&item" returns the value under "item", unresolved.
        if (text.startsWith(QLatin1Char('&')))
            return block.context()->values.value(text.mid(1));
    }
    return resolved;
}

} // namespace vrk::workflowblocks
