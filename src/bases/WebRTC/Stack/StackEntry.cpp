// The module's entry: the program finds it by name once it has loaded the module, and a
// program that links the stack calls it in place.

#include "bases/WebRTC/Stack/WebRTCInternal.h"

extern "C" void pwkInstallWebRTCStack(pwk::WebRTCStackSteps& steps) {
    steps.unavailable = pwk::stackUnavailableHere;
    steps.startLoop = pwk::startGLibLoop;
    steps.createPeer = pwk::createStackPeer;
}
