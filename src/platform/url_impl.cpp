// Boost.URL is compiled once, here, for platform/url.cpp.
#include <boost/url/src.hpp>
