#pragma once
// How a person signing in through a single sign-on directory gets roles:
// one fixed default role, or rules matching the identity provider's claims.
//
//   auto role = vrk::rest::SsoConnector::createRoleMatcher(option);
//   if (role && role->setup(details)) ids = role->match(claims);
//
// Thread safety: set up once, then match may run on many threads.
