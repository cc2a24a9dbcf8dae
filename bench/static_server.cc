// A bench-only program: the service's two servers with their whole chains
// and the (still empty) routers, serving the "web" folder of the working
// directory, with the service's port lists and port file. It stands in for
// the service until its start-up is complete.
#include <signal.h>

#include <filesystem>
#include <string>

#include "routes/routers.h"
#include "setup/servers.h"

int main(int argc, char** argv) {
  // The root folder is the folder of the path the program was started by.
  std::filesystem::path started = argc > 0 ? argv[0] : "";
  std::string root = std::filesystem::absolute(started).parent_path().string();
  signal(SIGPIPE, SIG_IGN);

  setup::ServerConfig config;
  config.desktop_ports = {13060, 13070, 13080, 13090, 13100};
  config.lan_ports = {1306, 1307, 1308, 1309, 1310};
  config.root_folder = root;
  apperrors::Result<setup::Servers> servers =
      setup::SetupServers(config, routes::NewDesktopRouter, routes::NewLANRouter);
  if (!servers.ok()) return setup::kExitNoPortOrFile;
  return setup::RunServers(*servers, config).exit_status;
}
