#pragma once

// Why a program could not be started, in the user's words, from the errno
// that execv left. Only the C library: kortavo-cli itself includes it.
#include <cerrno>
#include <cstdio>

namespace cli {

struct ExecFailure {
    char text[96];
};

inline ExecFailure exec_failure(int err)
{
    const char *reason = nullptr;
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        reason = "o programa não foi encontrado; instale o Kortavo de novo";
        break;
    case EACCES:
    case EPERM:
        reason = "sem permissão para executar o programa";
        break;
    case ENOEXEC:
    case ELIBBAD:
        reason = "o arquivo não é um programa válido; instale o Kortavo de novo";
        break;
    case ETXTBSY:
        reason = "o programa está sendo atualizado; tente de novo";
        break;
    case ENOMEM:
        reason = "memória insuficiente";
        break;
    case E2BIG:
        reason = "os argumentos são longos demais";
        break;
    default:
        break;
    }
    ExecFailure f{};
    if (reason)
        std::snprintf(f.text, sizeof f.text, "%s", reason);
    else
        std::snprintf(f.text, sizeof f.text, "erro do sistema %d", err);
    return f;
}

} // namespace cli
