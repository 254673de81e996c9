// The files a store section names (PasswordFile, TlsCaFile,
// TlsCertificateKeyFile) and the authentication mechanism it asks for,
// checked once at start-up so that a missing, unreadable or unparseable file
// stops the process with a message naming the section, the key and the file,
// instead of failing every connection later. Pure apart from reading those
// files; any thread, one handle per call.
#ifndef PREFER_MONGODB_STORE_FILES_H_
#define PREFER_MONGODB_STORE_FILES_H_

#include <string>
#include <string_view>

#include "common/status.h"
#include "mongodb/mongodb_sim.h"

namespace prefer {

// The password in `path`: the file's content without one trailing newline.
// Fails (naming `section`, PasswordFile and the file) when it cannot be read
// or holds nothing.
Result<std::string> ReadPasswordFile(std::string_view section,
                                     const std::string& path);

// Checks the bound settings of `handle` (its section `section`, such as
// "mongodb.main"): the mechanism is one the node knows, the TLS files are
// only named with Tls on, each file is readable PEM (authorities; a
// certificate and its unencrypted key). With an empty Password and a
// PasswordFile, reads the password into `handle.Password`. The failure's text
// names the section, the key and the file; it never holds a password.
Status LoadStoreFiles(MongodbSim& handle, std::string_view section);

}  // namespace prefer

#endif  // PREFER_MONGODB_STORE_FILES_H_
