// Entry point of com.orvellum.Veltrane.PrivilegedHelper.
#include "helper/service.h"

// The helper's information property list, kept in a section of its own so that
// tools can read it from the file without running it. Its two version keys are
// fixed; the package's version (project()) may run ahead of them.
[[gnu::used, gnu::section(".veltrane_info")]] const char informationPropertyList[] =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.orvellum.Veltrane.PrivilegedHelper</string>
	<key>CFBundleName</key>
	<string>Veltrane Administrator Helper</string>
	<key>CFBundleShortVersionString</key>
	<string>1.0</string>
	<key>CFBundleVersion</key>
	<string>1</string>
</dict>
</plist>
)";

int main() { return veltrane::helper::runHelperService(); }
