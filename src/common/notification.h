// A notification between nodes as a value: its kind ("stype"), the bounds of
// its range (gtid..lteid), the key that names it ("gtid-lteid-stype", which
// its acknowledgement carries) and the payload of its frame. Built once, where
// it arises (a received frame, the node's own "range done"), and carried
// whole through the journal, the outbox and the send: nothing downstream
// takes a key or a payload apart again.
#ifndef PREFER_COMMON_NOTIFICATION_H_
#define PREFER_COMMON_NOTIFICATION_H_

#include <string>
#include <string_view>

namespace prefer {

// "gtid-lteid-stype": the key that names a notification in its
// acknowledgement and in the notification for the next node.
std::string NotificationKey(std::string_view gtid, std::string_view lteid,
                            std::string_view stype);

// The payload of a notification for the range gtid..lteid of kind `stype`,
// compact JSON with its members in this order:
// {"gtid":..,"key":gtid-lteid-stype,"lteid":..,"stype":..}. An upstream
// announcement (what `prefer-ctl notify` sends) carries no "key" member
// (with_key false); the node's own notification to the next node does.
std::string NotificationPayload(std::string_view gtid, std::string_view lteid,
                                std::string_view stype, bool with_key);

struct Notification {
  std::string stype{};    // its kind
  std::string gtid{};     // the first record of the range
  std::string lteid{};    // the last record of the range
  std::string key{};      // gtid-lteid-stype
  std::string payload{};  // the frame's payload

  // The node's own notification to the next node for gtid..lteid (its
  // payload carries the key).
  static Notification Own(std::string_view gtid, std::string_view lteid,
                          std::string_view stype);
  // A notification as it arrived: `payload` unchanged, with the members
  // read from it.
  static Notification Received(std::string_view gtid, std::string_view lteid,
                               std::string_view stype, std::string payload);
};

}  // namespace prefer

#endif  // PREFER_COMMON_NOTIFICATION_H_
