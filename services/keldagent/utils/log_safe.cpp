/*
 * Cuts an error text at the first "; last read:", dropping the quote.
 */
#include "keldagent/utils/log_safe.h"

namespace keld::utils {

std::string SafeErrorText(const std::string &text)
{
    const size_t at = text.find("; last read:");
    if (at == std::string::npos) return text;
    return text.substr(0, at);
}

}  // namespace keld::utils
