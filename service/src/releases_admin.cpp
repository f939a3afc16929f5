// publish-release: puts a signed desktop archive where the update check offers it.

#include "admin_commands.h"
#include "releases.h"

namespace vms {
namespace {

// Exits with 2 for a usage error, such as a missing required option or any stray positional
// argument. It exits with 1 for the sentence publish_release returns, and 0 after printing the
// published release.
int publish(const AdminArgs& args, Context& context, std::ostream& out, std::ostream& err) {
  PublishRequest request;
  request.archive = args.option("archive");
  request.signature = args.option("signature");
  request.version = args.option("version");
  request.platform = args.option("platform", "linux-x86_64");
  request.notes = args.option("notes");
  request.required = args.flag("required");
  if (request.archive.empty() || request.signature.empty() || request.version.empty() ||
      !args.positional.empty()) {
    err << "publish-release needs --archive FILE, --signature FILE and --version VERSION.\n";
    return 2;
  }
  PublishedRelease published;
  if (auto problem = publish_release(context, request, published)) {
    err << *problem << "\n";
    return 1;
  }
  out << "Published " << published.version << " for " << published.platform
      << (published.required ? " (required)" : "") << ": " << published.archive << ", " << published.size
      << " bytes.\n";
  return 0;
}

}  // namespace

// "required" is listed here, and publish reads it through flag instead of option.
std::vector<AdminCommand> releases_admin_commands() {
  return {AdminCommand{"publish-release",
                       "publish-release --archive FILE --signature FILE --version VERSION [--required] "
                       "[--notes TEXT] [--platform linux-x86_64] --data-dir DIR",
                       {"required"},
                       publish}};
}

}  // namespace vms
