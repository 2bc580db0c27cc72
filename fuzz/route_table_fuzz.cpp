// libFuzzer target: the kernel's IPv4 routing table as text (read for the
// phone link's address listing), from arbitrary bytes.
//
// Every interface it names came from a line's first field, is shorter than
// an interface name may be, and is never empty.
#include "phone/local_addresses.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <net/if.h>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const std::string& name : interfacesWithGateway(text)) {
        if (name.empty() || name.size() >= IF_NAMESIZE || text.find(name) == std::string_view::npos) {
            std::fprintf(stderr, "route_table_fuzz: bad interface name\n");
            std::abort();
        }
    }
    return 0;
}
