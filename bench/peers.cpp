// The versions of the peer libraries this build links, read from the libraries
// themselves where they tell it right, else from their packages.

#include "peers.h"

#ifdef KORVEL_HAVE_BULLET
#include <LinearMath/btScalar.h>
#endif
#ifdef KORVEL_HAVE_CHIPMUNK
#include <chipmunk/chipmunk.h>
#endif

#include <string>

std::vector<PeerVersion> peerVersions() {
    std::vector<PeerVersion> peers;
#ifdef KORVEL_HAVE_BOX2D
    // Box2D 2.4.1's own b2_version still says 2.4.0: the version of its CMake package.
    peers.push_back({"Box2D", KORVEL_BOX2D_VERSION});
#endif
#ifdef KORVEL_HAVE_BULLET
    // btGetVersion() is major * 100 + minor.
    peers.push_back({"Bullet", std::to_string(btGetVersion() / 100) + "." + std::to_string(btGetVersion() % 100)});
#endif
#ifdef KORVEL_HAVE_CHIPMUNK
    peers.push_back({"Chipmunk", cpVersionString});
#endif
    return peers;
}
