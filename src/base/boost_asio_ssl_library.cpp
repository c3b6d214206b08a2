// Asio's TLS functions, compiled once (see boost_asio_library.cpp).
#include <utility>

#include <boost/asio/ssl/impl/src.hpp>
