#pragma once
// Reads the update source's metadescriptor: a YAML document signed exactly
// like a package descriptor, listing the packages on offer.
//
//   ---
//   serial: 42
//   expires: 2026-12-31T00:00:00Z
//   packages:
//     - engine_id: scanner_1_linux
//       engine_version: "1.2"
//       engine_descriptor_url: engines/scanner_1_linux/packagedescriptor.yml
//       database_version: "2026121201"
//       engine_descriptor_hash: <sha-256 of that descriptor, lower-case hex>
//       database_descriptor_url: databases/scanner_1_linux/packagedescriptor.yml
//       database_descriptor_hash: <sha-256>
//   ...
//   ---
//   signature: <hex>
//
//   vrk::update::MetaDescriptorParser parser(path);   // read and verified, or throws
//   parser.parse();
//   const vrk::update::MetaDescriptor &offer = parser.metaDescriptor;
//
// "serial" (a whole number, at most 18 digits) and "expires" (an RFC 3339
// time with its offset) are required. "packages" is a sequence (may be
// empty) of maps; "engine_id" is required,
// the other keys may be absent or null (empty text); unknown keys are
// ignored. Anything else throws vrk::Exception.
//
// Thread safety: one object per thread.

#include "common/update/descriptorparser.h"
#include "common/update/metadescriptor.h"

namespace vrk::update {

class MetaDescriptorParser : public DescriptorParser
{
public:
    explicit MetaDescriptorParser(const QString &path);

    void parse() override;

    MetaDescriptor metaDescriptor;
};

} // namespace vrk::update
