// Item states and state events: the records in which states travel on the bus, come back from
// state and history queries, and are stored in mailbox blocks.
//
// Reading (decode_msgpack<T>): a map keyed by the field names (or aliases, or field positions
// as unsigned integers) or an array in field order; an absent optional is nil in the array form.
// The events refuse keys outside the record and have no aliases; the other records skip such
// keys. Writing (write_msgpack): FullItemState and RemoteStateEvent as maps of their full keys in
// field order, "act" left out when absent, "t" always a float 64, "ieid" a two-element array.
//
// A sequence of records (a state or history query's answer) reads as std::vector<T>.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orn-common/oid.h"
#include "orn-common/record.h"
#include "orn-common/value.h"

namespace orn {

// Item event id: a pair of unsigned 64-bit numbers, in this order.
struct IEID {
  uint64_t first = 0;
  uint64_t second = 0;

  static constexpr auto describe() {
    using R = IEID;
    return rec::record<R>("IEID", rec::field<&R::first>("0"), rec::field<&R::second>("1"))
        .tuple_struct();
  }
  auto operator<=>(const IEID&) const = default;
};

// A state as history services return it.
struct ItemState {
  OID oid;
  int16_t status = 0;
  std::optional<Value> value;  // absent when missing or nil
  double t = 0;

  static constexpr auto describe() {
    using R = ItemState;
    return rec::record<R>("ItemState", rec::field<&R::oid>("oid").alias("i"),
                          rec::field<&R::status>("status").alias("s"),
                          rec::field<&R::value>("value").alias("v"), rec::field<&R::t>("t"));
  }
  bool operator==(const ItemState&) const = default;
};

// The record stored in mailbox blocks.
struct FullItemState {
  OID oid;
  int16_t status = 0;
  Value value;  // nil reads as Unit
  std::optional<uint64_t> act;
  IEID ieid;
  double t = 0;

  static constexpr auto describe() {
    using R = FullItemState;
    return rec::record<R>("FullItemState", rec::field<&R::oid>("oid").alias("i"),
                          rec::field<&R::status>("status").alias("s"),
                          rec::field<&R::value>("value").alias("v"),
                          rec::field<&R::act>("act").omit_if_absent(), rec::field<&R::ieid>("ieid"),
                          rec::field<&R::t>("t"));
  }
  bool operator==(const FullItemState&) const = default;
};

// An element of the core's answer to a state query: a FullItemState and whether its node is
// connected.
struct FullItemStateConnected {
  OID oid;
  int16_t status = 0;
  Value value;
  std::optional<uint64_t> act;
  IEID ieid;
  double t = 0;
  bool connected = false;

  static constexpr auto describe() {
    using R = FullItemStateConnected;
    return rec::record<R>("FullItemStateConnected", rec::field<&R::oid>("oid").alias("i"),
                          rec::field<&R::status>("status").alias("s"),
                          rec::field<&R::value>("value").alias("v"),
                          rec::field<&R::act>("act").omit_if_absent(), rec::field<&R::ieid>("ieid"),
                          rec::field<&R::t>("t"), rec::field<&R::connected>("connected"));
  }
  FullItemState into_state() && { return {std::move(oid), status, std::move(value), act, ieid, t}; }
  bool operator==(const FullItemStateConnected&) const = default;
};

// The payload of a state event of an item of this node; the OID is in the topic.
struct LocalStateEvent {
  int16_t status = 0;
  Value value;
  std::optional<uint64_t> act;
  IEID ieid;
  double t = 0;

  static constexpr auto describe() {
    using R = LocalStateEvent;
    return rec::record<R>("LocalStateEvent", rec::field<&R::status>("status"),
                          rec::field<&R::value>("value"),
                          rec::field<&R::act>("act").omit_if_absent(), rec::field<&R::ieid>("ieid"),
                          rec::field<&R::t>("t"))
        .refusing_unknown();
  }
  FullItemState into_state(OID oid) && {
    return {std::move(oid), status, std::move(value), act, ieid, t};
  }
  bool operator==(const LocalStateEvent&) const = default;
};

// The payload of a state event of an item of another node. `node` is a view: into the payload
// it was read from, or into the caller's text when written; either must outlive the record.
struct RemoteStateEvent {
  int16_t status = 0;
  Value value;
  std::optional<uint64_t> act;
  IEID ieid;
  double t = 0;
  std::string_view node;
  bool connected = false;

  static constexpr auto describe() {
    using R = RemoteStateEvent;
    return rec::record<R>("RemoteStateEvent", rec::field<&R::status>("status"),
                          rec::field<&R::value>("value"),
                          rec::field<&R::act>("act").omit_if_absent(), rec::field<&R::ieid>("ieid"),
                          rec::field<&R::t>("t"), rec::field<&R::node>("node"),
                          rec::field<&R::connected>("connected"))
        .refusing_unknown();
  }
  FullItemState into_state(OID oid) && {
    return {std::move(oid), status, std::move(value), act, ieid, t};
  }
  bool operator==(const RemoteStateEvent&) const = default;
};

// RPC parameters naming one object; `i` is a view into the request payload.
struct ParamsId {
  std::string_view i;

  static constexpr auto describe() {
    return rec::record<ParamsId>("ParamsId", rec::field<&ParamsId::i>("i"));
  }
  bool operator==(const ParamsId&) const = default;
};

// The same with an owned text, read from a Value.
struct ParamsIdOwned {
  std::string i;

  static constexpr auto describe() {
    return rec::record<ParamsIdOwned>("ParamsIdOwned", rec::field<&ParamsIdOwned::i>("i"));
  }
  bool operator==(const ParamsIdOwned&) const = default;
};

}  // namespace orn
