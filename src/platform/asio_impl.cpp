// Asio is compiled once, here, instead of in every translation unit that includes it.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL)
namespace platform::uring {
namespace {

// Asio's reactor does not hand out its epoll descriptor, which a loop waiting on a ring
// watches. A member pointer named in an explicit instantiation is exempt from access
// checks, and the friend function defined by that instantiation returns it.
int boost::asio::detail::epoll_reactor::*epollMember();
template <int boost::asio::detail::epoll_reactor::*Member>
struct EpollMember {
  friend int boost::asio::detail::epoll_reactor::*epollMember() { return Member; }
};
template struct EpollMember<&boost::asio::detail::epoll_reactor::epoll_fd_>;

}  // namespace

int epollDescriptorOf(boost::asio::detail::epoll_reactor& reactor) { return reactor.*epollMember(); }

}  // namespace platform::uring
#endif
