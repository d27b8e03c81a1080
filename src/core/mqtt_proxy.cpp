/*
 * Each call sends one message to the MQTT proxy over its own new TCP connection, with one write
 * and nothing read back.
 */
#include "core/mqtt_proxy.h"

#include <cstdio>
#include <unistd.h>

#include "core/tcp_client.h"

int iotm2mqttproxy(const char *host, int port, const char *data, int len)
{
    int sock = -1;
    printf("Connect Mqtt Proxy(TCP) : %s : %d\n", host, port);
    if (ConnectTcpServer(host, port, &sock) < 0) {
        printf("[CONNECT] Failed to connect(Mqtt Proxy)...\n");
        return -1;
    }
    const int n = writes(sock, data, len);
    if (n < 0)
        printf("write Mqtt Proxy data  error\n");
    // The socket is closed whether or not the write succeeded.
    close(sock);
    printf("Disconnect Mqtt Proxy(TCP) : %d\n", sock);
    return n;
}
