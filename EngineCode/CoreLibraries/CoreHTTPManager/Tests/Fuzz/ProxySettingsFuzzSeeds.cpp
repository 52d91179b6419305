// Writes the proxy fuzzer's seed corpus: the variables and lists of the proxy
// discovery tests, as http_proxy NUL https_proxy NUL no_proxy NUL list.
#include <string>

#include "TestSupport/FuzzSeeds.h"

int main(int argc, char** argv) {
  const std::string z(1, '\0');
  const std::string seeds[] = {
      "http://agent:secret@env.test:3128/path" + z + "secure.test:8443" + z + "localhost,127.0.0.1" + z,
      z + z + z + "plain.test:8080;http=web.test:3128",
      z + z + z + "http=http://prefixed.test:82;https=s.test:443;ftp=f.test:21",
      z + z + z + " ;  http=spaced.test : 84 ;; ",
      z + z + z + "\"quoted;still.test\":85",
      z + z + z + "http=http://user:pw@auth.test:86;http=wrap.test:99999",
  };
  return testsupport::WriteSeeds(argc, argv, seeds);
}
