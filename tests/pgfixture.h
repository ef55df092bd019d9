// A PostgreSQL server of a test program's own: tests/e2e/pgserver.py run
// as a child, which starts the server in a temporary folder, answers
// commands one line at a time, and stops and removes the server when its
// input ends, so also when the test program crashes.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace pgfixture {

// The fixture as a child process, told what to do one line at a time.
class Server {
public:
    Server()
    {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to[0], 0);
            dup2(from[1], 1);
            close(to[1]);
            close(from[0]);
            execlp("python3", "python3", TK_SOURCE_DIR "/tests/e2e/pgserver.py", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(to[0]);
        close(from[1]);
        in_ = fdopen(to[1], "w");
        out_ = fdopen(from[0], "r");
        url = line();
        if (url.rfind("postgresql://", 0) != 0)
            throw std::runtime_error("the PostgreSQL fixture did not start: " + url);
    }
    ~Server()
    {
        fclose(in_); // the fixture stops the server and removes its folder
        std::string rest;
        while (!(rest = line()).empty()) {
        }
        fclose(out_);
        int status;
        waitpid(pid_, &status, 0);
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Runs a command of the fixture's (stop, start, sql ...); its answer.
    std::string command(const std::string &c)
    {
        fprintf(in_, "%s\n", c.c_str());
        fflush(in_);
        return line();
    }

    std::string url;

private:
    std::string line()
    {
        std::string s;
        for (int ch; (ch = fgetc(out_)) != EOF && ch != '\n';)
            s += static_cast<char>(ch);
        return s;
    }

    pid_t pid_ = -1;
    FILE *in_ = nullptr, *out_ = nullptr;
};

inline Server &server()
{
    static Server s;
    return s;
}

// The name "pg" mapped to the fixture's database "tarn", once per program,
// with the host's setting for the longest wait on the server.
inline void map_pg(int (*option)(const char *, const char *), const char *wait_seconds = "20")
{
    static bool done = [&] {
        std::string setting = "pg=" + server().url;
        if (!option("db", setting.c_str()) || !option("db-timeout", wait_seconds))
            throw std::runtime_error("the mapping was refused");
        return true;
    }();
    (void)done;
}

} // namespace pgfixture
