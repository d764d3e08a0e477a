// The package initialisation of quorlix.
#include <quorlix_interop/interop.hpp>

IX_MODULE(quorlix, m) {
    m.doc() = "Quorlix SDK - Python SDK for robot teleoperation and data collection.";
}
