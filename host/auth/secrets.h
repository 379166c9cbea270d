// Random secrets and their comparison.
#ifndef ORVA_HOST_SECRETS_H_
#define ORVA_HOST_SECRETS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace orva_host {

// `bytes` bytes from the kernel's random source (getrandom), as 2*bytes
// lower-case hex digits. Aborts the process when the kernel gives none:
// without randomness there is no safe secret to hand out.
std::string RandomHex(size_t bytes);

// True when `a` and `b` are equal. The time taken depends on the lengths
// only, not on where the two differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace orva_host

#endif  // ORVA_HOST_SECRETS_H_
