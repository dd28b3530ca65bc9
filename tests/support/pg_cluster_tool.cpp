// Starts or stops one throwaway PostgreSQL cluster shared by the test
// processes of a ctest run:
//   pg_cluster_tool start FILE   starts a cluster and writes its folder to FILE
//                                (first stopping one an earlier run left there);
//                                exits 77 after writing "unavailable: why" to
//                                FILE when the server is not installed
//   pg_cluster_tool stop FILE    stops the cluster FILE names and removes FILE
#include "support/pg_cluster.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

using cvg::testing::PgCluster;

constexpr int kSkipped = 77;

void stop_named_in(const std::string& file) {
  std::ifstream in(file);
  std::string dir;
  if (std::getline(in, dir) && dir.starts_with("/")) PgCluster::stop(dir);
  std::remove(file.c_str());
}

int start(const std::string& file) {
  stop_named_in(file);
  std::string why;
  if (!PgCluster::server_installed(&why)) {
    std::ofstream(file) << "unavailable: " << why << "\n";
    std::cout << "skipped: " << why << "\n";
    return kSkipped;
  }
  PgCluster cluster;
  if (!cluster.error().empty()) {
    std::cerr << cluster.error() << "\n";
    return 1;
  }
  std::ofstream out(file);
  out << cluster.dir() << "\n";
  out.close();
  if (!out) {
    std::cerr << "cannot write " << file << "\n";
    return 1;
  }
  cluster.keep();
  std::cout << "cluster in " << cluster.dir() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc == 3 ? argv[1] : "";
  if (command == "start") return start(argv[2]);
  if (command == "stop") {
    stop_named_in(argv[2]);
    return 0;
  }
  std::cerr << "usage: pg_cluster_tool start|stop FILE\n";
  return 2;
}
