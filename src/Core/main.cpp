#include "Core/Application.h"
#include "Core/Shutdown.h"

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread inherits the signal set-up.
    pwk::prepareProcessSignals();
    pwk::runApplication(argc, argv);
}
