// SiteInfo: the profile of one publishing site, copied from the site store by
// the site cache at the start of a batch. Built by its loader and only read
// afterwards; any thread may read it once the batch's workers have started.
#ifndef PREFER_ENTITY_SITE_INFO_H_
#define PREFER_ENTITY_SITE_INFO_H_

#include <string>

namespace prefer {

struct SiteInfo {
  std::string Site;       // site
  std::string Subtype;    // site_subtype
  std::string Toptype;    // site_toptype
  std::string TypePlate;  // type_plate
};

}  // namespace prefer

#endif  // PREFER_ENTITY_SITE_INFO_H_
