// Settings that jemalloc reads when it starts; compiled into each program that links it.
//
// One arena for every thread. Signature extraction runs its queries on all cores at once, and with the
// default arena per thread the memory that one query frees stays with its thread's arena, out of reach
// of the queries still running elsewhere: on 16 cores a 1 MB policy peaked some 60 MiB higher, for no
// gain in time. Small objects still come from each thread's own cache. An MALLOC_CONF in the
// environment is read after this and wins.
extern "C" {
const char* malloc_conf = "narenas:1";
}
