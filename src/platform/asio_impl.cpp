// Asio, Beast, Boost.JSON and Boost.URL are compiled once, here, instead of in every
// translation unit that includes them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
