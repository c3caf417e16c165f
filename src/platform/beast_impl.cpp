// Beast's compiled parts, built once for the whole program.
//
// With the sanitizers on, GCC 12 loses track of the HTTP parser's body limit, a
// boost::optional<std::uint64_t> that is always set at construction, and warns that it
// "may be used uninitialized" where the parser's instantiations are compiled here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/src.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
