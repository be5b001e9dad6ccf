// The server's ASN.1 message types and their BER encoding (component ovix_platform_asn).
//
// The types come from platform/asn/fm_messages.asn1, compiled by esnacc into namespace SNACC;
// they are named here at global scope too, next to the runtime's AsnType, AsnInt and AsnOcts:
//   AsnAlarmIDGroupID        { alarmID, groupID }                        (AsnInt each)
//   AsnDalvDateTimeStrc      { year, month, day, hour, minute, second }  (AsnInt each)
//   AsnDayLightRuleStruc     { integer1 .. integer5 (AsnInt), weekOfMonth (AsnZoneWeekOfMonth),
//                              dayOfWeek (AsnZoneDayOfWeek), daylightType (AsnZoneDayLightType) }
//   AsnEmsIfZoneInfo         { zoneValue (AsnInt), optional pointers owned by the value:
//                              daylightSavingValue (AsnInt*), firstRule, secondRule
//                              (AsnDayLightRuleStruc*); null = absent, allocate with new }
//   AsnSyncTaskReq           { value1, value2, value3, value4 }          (AsnInt each)
//   AsnDistinguishedResource { resourceLabel (AsnOcts*, optional, owned, null = absent) }
// The three enumerations are AsnEnum: built from any int and read as int, no range check.
//
// Lists (SEQUENCE OF, each also a std::list of its elements and an AsnType):
//   ASNUCList, ASNULList     of AsnInt; AsnAlarmIDGroupIDList of AsnAlarmIDGroupID.
// ASNULList carries unsigned 32-bit identifiers as the signed integer of the same bit pattern:
// append AsnInt(static_cast<int>(id)), read by the element's low 32 bits (a peer may write the
// identifier unsigned, in five bytes, which a plain conversion to int refuses by throwing).
// Cursor operations (AsnCursorList, fm_trapfaultapi/platform/asn_cursor_list.h):
//   Count(); SetCurrElmt(i) (0 = first, past the end = last); GetCurrElmtIndex();
//   SetCurrToFirst()/SetCurrToLast() (return the element or null); Curr() (null = none);
//   GoNext() (null past the last); AppendCopy(const Elem&) and Append() (a default element):
//   both add at the end, make the new element current and return it.
//
// Every type prints itself with `os << value` or value.Print(os) (the runtime's text form).
#pragma once

#include <cstddef>
#include <memory>

#pragma GCC visibility push(default)
#include "fm_trapfaultapi/platform/asn/fm_messages.h"
#pragma GCC visibility pop

#include "fm_trapfaultapi/platform/asn_cursor_list.h"
#include "fm_trapfaultapi/platform/export.h"

using SNACC::AsnEnum;
using SNACC::AsnInt;
using SNACC::AsnOcts;
using SNACC::AsnType;

using SNACC::AsnAlarmIDGroupID;
using SNACC::AsnDalvDateTimeStrc;
using SNACC::AsnDayLightRuleStruc;
using SNACC::AsnDistinguishedResource;
using SNACC::AsnEmsIfZoneInfo;
using SNACC::AsnSyncTaskReq;
using SNACC::AsnZoneDayLightType;
using SNACC::AsnZoneDayOfWeek;
using SNACC::AsnZoneWeekOfMonth;

// Flags (element i = bit i of a mask), severity levels, alarm types.
class OVIX_API ASNUCList final : public AsnCursorList<SNACC::ASNUCListSeq, AsnInt> {
 public:
  const char* typeName() const override { return "ASNUCList"; }
  AsnType* Clone() const override { return new ASNUCList(*this); }
};

// Unsigned 32-bit identifiers, stored with their bit pattern as signed 32-bit integers.
class OVIX_API ASNULList final : public AsnCursorList<SNACC::ASNULListSeq, AsnInt> {
 public:
  const char* typeName() const override { return "ASNULList"; }
  AsnType* Clone() const override { return new ASNULList(*this); }
};

// Alarm and group identifier pairs.
class OVIX_API AsnAlarmIDGroupIDList final
    : public AsnCursorList<SNACC::AsnAlarmIDGroupIDListSeq, AsnAlarmIDGroupID> {
 public:
  const char* typeName() const override { return "AsnAlarmIDGroupIDList"; }
  AsnType* Clone() const override { return new AsnAlarmIDGroupIDList(*this); }
};

// Largest encoding AsnEncode produces unless told otherwise, in bytes.
constexpr std::size_t kAsnEncodeMaxLength = 100000;

// BER-encodes `value` into a new buffer: 1 with `buffer` = new char[length] holding the
// `length` bytes (the caller releases it with delete[]); 0 with buffer null and length 0 when
// the runtime refuses the value or the encoding would exceed `maxLength` bytes.
OVIX_API int AsnEncode(const AsnType& value, char*& buffer, std::size_t& length,
                       std::size_t maxLength = kAsnEncodeMaxLength);
// The same with the buffer owned by `buffer` (released on its reset or destruction).
OVIX_API int AsnEncode(const AsnType& value, std::unique_ptr<char[]>& buffer, std::size_t& length,
                       std::size_t maxLength = kAsnEncodeMaxLength);

// BER-decodes one value of `value`'s type from the first bytes of `data` (bytes after it are
// ignored): 1 with `value` filled and `*consumed` (when given) set to the bytes read; 0 when the
// data is not a complete encoding of that type (value then unspecified but valid).
OVIX_API int AsnDecode(const char* data, std::size_t length, AsnType& value,
                       std::size_t* consumed = nullptr);
