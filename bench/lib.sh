# The benches' shared build: one release folder (build-bench/, or
# LV_BENCH_BUILD) that every bench script configures the same way, with
# the tests' helpers that some bench programs link, so that any bench may
# run after any other. Only the targets asked for are built.
#
#   source bench/lib.sh   (after scripts/lib.sh)
#   build_bench_targets TARGET...   sets bench_build to the folder's absolute path
build_bench_targets() {
  bench_build="${LV_BENCH_BUILD:-$REPO_ROOT/build-bench}"
  (
    hold_build_lock "$bench_build"
    cmake -S "$REPO_ROOT" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
      -DLV_TESTS=ON -DLV_TSAN=OFF -DLV_FUZZ=OFF >/dev/null
    cmake --build "$bench_build" -j "${LV_BENCH_JOBS:-$(nproc)}" --target "$@"
  )
  bench_build="$(cd "$bench_build" && pwd)"
}
