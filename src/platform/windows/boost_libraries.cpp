// Boost.JSON and Boost.URL, compiled into the gateway: Debian ships their compiled
// libraries for Linux only.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
