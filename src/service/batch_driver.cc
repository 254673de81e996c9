#include "service/batch_driver.h"

namespace prefer {

void IncDataById(const std::string& gtid, const std::string& lteid) {
  (void)gtid;
  (void)lteid;
}

void IncData(const Document& query) { (void)query; }

}  // namespace prefer
