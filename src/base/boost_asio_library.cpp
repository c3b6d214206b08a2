// Asio's own functions, compiled once here instead of inline in every file that uses Asio
// (BOOST_ASIO_SEPARATE_COMPILATION is set for the whole build).
#include <utility>

#include <boost/asio/impl/src.hpp>
