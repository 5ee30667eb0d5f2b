// The export table of a module: how a module built here carries the ordinals and resources
// that the original system's modules carry in their headers.
//
// Convention: a module defines exactly one object
//
//     extern "C" KVT_MODULE_EXPORT const KvtExportTable kvt_export_table = { ... };
//
// with `magic` kKvtExportMagic and `version` 1. `exports` lists (ordinal, name, address);
// a name may be null for an entry reachable by ordinal only; ordinals lie within
// [ordinalBase, ordinalBase + ordinalCount), ordinalBase is at least 1, and the range ends at
// or below 65536 (not every ordinal of the range needs an entry). `resources` lists
// (type, id, bytes, size); `bytes` may be null only when `size` is 0.
//
// The loader refuses the whole module when the table breaks a rule: a wrong magic or version,
// more than 65535 exports or resources, a null list with a non-zero count, an ordinal out of its
// range or given twice, a name given twice, a null address, a (type, id) pair given twice.
// Names match exactly (case counts). The table and everything it points to must stay unchanged
// while the module is loaded. Only a table defined in the module itself counts, not one found
// in a library it depends on.
//
// A module without the table still loads; its entries are then found by name only, among the
// symbols it exports itself. Building with hidden visibility and marking the table and the
// named entries KVT_MODULE_EXPORT keeps helpers out of sight.
// This header is plain C so that modules in any language can follow it.
#ifndef KVT_PLATFORM_MODULE_EXPORTS_H
#define KVT_PLATFORM_MODULE_EXPORTS_H

#include <stdint.h>

#define KVT_MODULE_EXPORT __attribute__((visibility("default")))
#define KVT_EXPORT_TABLE_SYMBOL "kvt_export_table"

#ifdef __cplusplus
extern "C" {
#endif

enum { kKvtExportMagic = 0x4B565445 /* "KVTE" */ };

typedef struct KvtExport {
  uint16_t ordinal;
  const char* name;
  void* address;
} KvtExport;

typedef struct KvtResource {
  uint32_t type;
  uint32_t id;
  const void* data;
  uint32_t size;
} KvtResource;

typedef struct KvtExportTable {
  uint32_t magic;
  uint32_t version;
  uint16_t ordinalBase;
  uint16_t ordinalCount;
  uint32_t exportCount;
  const KvtExport* exports;
  uint32_t resourceCount;
  const KvtResource* resources;
} KvtExportTable;

#ifdef __cplusplus
}
#endif

#endif
