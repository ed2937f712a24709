// Entry point of com.orvellum.Veltrane.PrivilegedHelper.
#include "helper/service.h"

// The helper's information property list, kept in a section of its own so that
// tools can read it from the file without running it.
[[gnu::used, gnu::section(".veltrane_info")]] const char informationPropertyList[] =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.orvellum.Veltrane.PrivilegedHelper</string>
	<key>CFBundleName</key>
	<string>Veltrane Administrator Helper</string>
	<key>CFBundleShortVersionString</key>
	<string>)" VELTRANE_VERSION R"(</string>
	<key>CFBundleVersion</key>
	<string>)" VELTRANE_VERSION R"(</string>
</dict>
</plist>
)";

int main() { return veltrane::helper::runHelperService(); }
