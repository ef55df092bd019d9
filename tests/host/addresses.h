// Socket addresses from their numeric texts, for the tests that play a
// peer of the host.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

// An IPv6 address when the text holds a colon, else an IPv4 one; port 0.
inline sockaddr_storage address_of(const char *text)
{
    sockaddr_storage s{};
    if (strchr(text, ':')) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&s);
        a->sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text, &a->sin6_addr), 1) << text;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&s);
        a->sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, text, &a->sin_addr), 1) << text;
    }
    return s;
}
