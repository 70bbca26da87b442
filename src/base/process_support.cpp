// Boost.Process 1.81 leaves one launcher hook of its header-only mode out of
// the headers; it is compiled here, once for the whole program.
#include <boost/process/v2.hpp>
#include <boost/process/v2/impl/environment.ipp>
