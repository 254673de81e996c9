/*
 * Builds notification values and their JSON payloads out of three strings. Own renders a payload
 * that includes the key and hands it to Received, which fills the fields. The key is computed
 * separately for the payload and for the field, but both go through NotificationKey, so they
 * agree.
 */
#include "common/notification.h"

#include <utility>

#include "common/json_form.h"

namespace prefer {

std::string NotificationKey(std::string_view gtid, std::string_view lteid,
                            std::string_view stype) {
  std::string key;
  // The 2 is for the two hyphens: parts of 3, 4 and 5 characters make a key of 14.
  key.reserve(gtid.size() + lteid.size() + stype.size() + 2);
  key.append(gtid).append("-").append(lteid).append("-").append(stype);
  return key;
}

std::string NotificationPayload(std::string_view gtid, std::string_view lteid,
                                std::string_view stype, bool with_key) {
  // AppendJsonString must supply the quotes around each value, since these literals hold only the
  // member names and punctuation.
  std::string out = "{\"gtid\":";
  AppendJsonString(out, gtid);
  if (with_key) {
    out += ",\"key\":";
    AppendJsonString(out, NotificationKey(gtid, lteid, stype));
  }
  out += ",\"lteid\":";
  AppendJsonString(out, lteid);
  out += ",\"stype\":";
  AppendJsonString(out, stype);
  out += "}";
  return out;
}

Notification Notification::Own(std::string_view gtid, std::string_view lteid,
                               std::string_view stype) {
  return Received(gtid, lteid, stype,
                  NotificationPayload(gtid, lteid, stype, /*with_key=*/true));
}

Notification Notification::Received(std::string_view gtid,
                                    std::string_view lteid,
                                    std::string_view stype,
                                    std::string payload) {
  // The payload is not compared with the three parts; the caller must pass parts that match it.
  Notification n;
  n.stype = stype;
  n.gtid = gtid;
  n.lteid = lteid;
  n.key = NotificationKey(gtid, lteid, stype);
  n.payload = std::move(payload);
  return n;
}

}  // namespace prefer
