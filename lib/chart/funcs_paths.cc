// Slash-separated paths (Go's path package; the os* forms are the same on
// this platform).
#include "lib/chart/funcs.h"
#include "lib/fs/fs.h"

namespace qo::chart::funcs {

// Adds the slash-path functions to the template function map, as thin wrappers over the fs helpers
// apart from ext, which scans the text itself. The os-prefixed forms are made last by copying
// finished entries, so a name has to be registered before the loop reaches it.
void AddPaths(FuncMap& f) {
  f["base"] = StrFn1([](const std::string& s) { return fs::Base(s); });
  f["dir"] = StrFn1([](const std::string& s) { return fs::Dir(s); });
  f["clean"] = StrFn1([](const std::string& s) { return fs::Clean(s); });
  f["ext"] = StrFn1([](const std::string& s) {
    // Scanning from the end stops at the first slash, so a dot in a directory name does not count:
    // "x/y.tar.gz" gives ".gz" and "a.b/c" gives an empty text.
    for (size_t i = s.size(); i > 0; --i) {
      if (s[i - 1] == '/') break;
      if (s[i - 1] == '.') return s.substr(i - 1);
    }
    return std::string();
  });
  f["isAbs"] = Function::Typed({Param::kString}, false,
                               [](Args a) -> Result<Value> { return Value(fs::IsAbs(a[0].AsString())); });
  for (const char* name : {"base", "dir", "clean", "ext", "isAbs"}) {
    std::string os_name = std::string("os") + name;
    // Index 2 is the first letter after "os", so "osisAbs" becomes "osIsAbs".
    os_name[2] = static_cast<char>(std::toupper(static_cast<unsigned char>(os_name[2])));
    f[os_name] = f[name];
  }
}

}  // namespace qo::chart::funcs
