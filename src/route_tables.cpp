/*
 * Gives both extern tables their single definition, default-constructed in declaration order.
 */
#include "route_tables.hpp"

namespace gateway {

proxy::RouteTable httpConfigMap;
proxy::RouteTable wsConfigMap;

}  // namespace gateway
