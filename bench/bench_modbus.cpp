// Modbus RTU with libmodbus on both ends of a serial link: a slave that
// answers 10 holding registers, and a master that polls them and prints
// how many transactions a second it got against what the wire allows (an
// 8-byte request and a 25-byte reply, each followed by a 3.5-character
// silence).
//
//   bench_modbus slave DEVICE RATE          answers until killed
//   bench_modbus master DEVICE RATE [POLLS] polls, then prints one line
#include <errno.h>
#include <modbus/modbus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

modbus_t* Open(const char* device, int rate) {
    modbus_t* ctx = modbus_new_rtu(device, rate, 'N', 8, 1);
    if (!ctx || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
        fprintf(stderr, "bench_modbus: %s: %s\n", device, modbus_strerror(errno));
        exit(1);
    }
    return ctx;
}

int Slave(const char* device, int rate) {
    modbus_t* ctx = Open(device, rate);
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 10, 0);
    for (int i = 0; i < 10; ++i) map->tab_registers[i] = static_cast<uint16_t>(1000 + i);
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    for (;;) {
        int n = modbus_receive(ctx, query);
        if (n > 0) modbus_reply(ctx, query, n, map);
        // Anything else (a time-out, a bad CRC) waits for the next request.
    }
}

int Master(const char* device, int rate, int polls) {
    modbus_t* ctx = Open(device, rate);
    modbus_set_response_timeout(ctx, 1, 0);
    uint16_t regs[10];
    int errors = 0;
    // The first poll settles the link (its rate, the slave's first read).
    modbus_read_registers(ctx, 0, 10, regs);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < polls; ++i) {
        if (modbus_read_registers(ctx, 0, 10, regs) != 10 || regs[9] != 1009) ++errors;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double wireMs = (8 + 25 + 2 * 3.5) * 10.0 * 1000.0 / rate;
    double tps = polls / s, wire = 1000.0 / wireMs;
    printf("%-8d %8.2f %8.1f %8.1f %7.0f%% %7d\n", rate, s * 1000.0 / polls, tps, wire, 100.0 * tps / wire, errors);
    modbus_close(ctx);
    modbus_free(ctx);
    return errors ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && !strcmp(argv[1], "slave")) return Slave(argv[2], atoi(argv[3]));
    if (argc >= 4 && !strcmp(argv[1], "master")) return Master(argv[2], atoi(argv[3]), argc > 4 ? atoi(argv[4]) : 200);
    fprintf(stderr, "usage: bench_modbus slave DEVICE RATE | master DEVICE RATE [POLLS]\n");
    return 2;
}
