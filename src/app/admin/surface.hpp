// Installing the access checks and the admin surface on the gateway.
#pragma once

#include "app/gateway.hpp"

namespace cvg::app::admin {

// Registers the access checks (the /v1 client key, the admin check, the
// browser guard); called before the /v1 routes.
void install_access_checks(Gateway& g);

// Admin state, the request-log, security-header and cross-origin middlewares
// (in running order: the log runs outermost of the three) and the /admin routes.
void install_admin(Gateway& g);

// Called by the serve command once the server listens: notes the address and
// warns when /v1 is reachable beyond loopback without any client key, and
// when client keys guard /v1 there but no admin key guards /admin.
void note_listen_address(Gateway& g, const std::string& host);

}  // namespace cvg::app::admin
