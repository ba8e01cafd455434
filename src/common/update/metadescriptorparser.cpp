#include "common/update/metadescriptorparser.h"

namespace vrk::update {

MetaDescriptorParser::MetaDescriptorParser(const QString &path) : DescriptorParser(path, false) {}
void MetaDescriptorParser::parse() { DescriptorParser::parse(); }

} // namespace vrk::update
