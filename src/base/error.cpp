#include "base/error.h"

namespace ostrevo {

const std::string& Error::message() const {
    static const std::string empty;
    return msg_ ? *msg_ : empty;
}

}  // namespace ostrevo
