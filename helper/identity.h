// Fixed identities of the helper: its names on the bus, its client's and the administrator action.
#pragma once

namespace veltrane::helper {

struct HelperIdentity {
  /// The bus name the helper owns, and the interface it offers.
  static constexpr const char* service = "com.orvellum.Veltrane.PrivilegedHelper";
  /// The code-signing identifier of the helper itself.
  static constexpr const char* helperIdentifier = "com.orvellum.Veltrane.PrivilegedHelper";
  /// The bus activation file that lets the bus start the helper on demand; the
  /// helper does not read it.
  static constexpr const char* activationFile = "com.orvellum.Veltrane.PrivilegedHelper.service";
  /// Where the helper's one object lives on the bus.
  static constexpr const char* objectPath = "/com/orvellum/Veltrane/PrivilegedHelper";
  /// The administrator right a submit needs.
  static constexpr const char* administratorAction = "com.orvellum.veltrane.run-privileged-command";
};

struct BuildIdentity {
  /// The code-signing identifier a client must carry.
  static constexpr const char* application = "com.orvellum.Veltrane";
  /// The system group that the application's executable is set-group-ID to; it
  /// has no members, so only that executable gives a process the group.
  static constexpr const char* clientGroup = "veltrane-client";
};

}  // namespace veltrane::helper
