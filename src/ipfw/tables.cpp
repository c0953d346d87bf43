// Lookup tables: the table command (add, delete, flush, list) and the
// listing of one table.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "inaddr.h"
#include "ipfw/interp.h"
#include "ipfw/keywords.h"
#include "kernel/provider.h"
#include "kernel/records.h"
#include "misc.h"

void table_list(ipfw_table_entry ent, int need_header)
{
    uint32_t count = ent.tbl;
    socklen_t l = sizeof count;
    if (do_cmd(IP_FW_TABLE_GETSIZE, &count, (uintptr_t)&l) < 0)
        fw_err(EX_FW_OSERR, "getsockopt(IP_FW_TABLE_GETSIZE)");
#if KOLVD_FW_ABI >= 73
    if (count == 0)
        return;
#endif
    l = (socklen_t)((count + 1) * sizeof(ipfw_table_entry));
    ipfw_table *tbl = (ipfw_table *)safe_calloc(1, l);
    tbl->tbl = ent.tbl;
    tbl->size = count;
    if (do_cmd(IP_FW_TABLE_LIST, tbl, (uintptr_t)&l) < 0)
        fw_err(EX_FW_OSERR, "getsockopt(IP_FW_TABLE_LIST)");
    // Never read past the room we gave.
    uint32_t cnt = tbl->cnt < count ? tbl->cnt : count;
#if KOLVD_FW_ABI >= 73
    if (cnt != 0 && need_header)
        printf("---table(%d)---\n", tbl->tbl);
#else
    (void)need_header;
#endif
    for (uint32_t i = 0; i < cnt; i++) {
        const ipfw_table_entry *e = &tbl->ent[i];
        const std::string addr = ip4_text(e->addr);
#if KOLVD_FW_ABI >= 73
        bool as_ip = co.do_value_as_ip != 0;
#else
        bool as_ip = e->value >= 65536;
#endif
        if (as_ip)
            printf("%s/%u %s\n", addr.c_str(), (unsigned)e->masklen,
                   ip4_text(htonl(e->value)).c_str());
        else
            printf("%s/%u %u\n", addr.c_str(), (unsigned)e->masklen, e->value);
    }
    fflush(stdout);
    free(tbl);
}

void ipfw_table_handler(int ac, char *av[])
{
    ipfw_table_entry ent;
    memset(&ent, 0, sizeof ent);

#if KOLVD_FW_ABI >= 73
    uint32_t tables_max = 0;
    size_t len = sizeof tables_max;
    if (kern_sysctlbyname("net.inet.ip.fw.tables_max", &tables_max, &len, nullptr, 0) == -1)
        fw_errx(1, "Failed sysctlbyname(\"net.inet.ip.fw.tables_max\")");
#endif

    ac--;
    av++;
    bool do_all = false;
    long number = 0;
    if (ac > 0 && starts_with_digit(av[0])) {
        number = leading_int(av[0]);
        ac--;
        av++;
#if KOLVD_FW_ABI >= 73
    } else if (ac > 0 && _substrcmp(av[0], "all") == 0) {
        do_all = true;
        ac--;
        av++;
    } else {
        fw_errx(EX_FW_USAGE, "table number or 'all' keyword required");
    }
    // The number is tested whole: a large one is never cut down into range.
    if ((unsigned long)number >= tables_max)
        fw_errx(EX_FW_USAGE, "The table number exceeds the maximum allowed value (%d)",
                (int)(tables_max - 1));
#else
    } else {
        fw_errx(EX_FW_USAGE, "table number required");
    }
#endif
    ent.tbl = (uint16_t)number;

    if (ac == 0) {
#if KOLVD_FW_ABI >= 73
        fw_log(LOG_T_FW, "table needs command");
        return;
#else
        fw_errx(EX_FW_USAGE, "table needs command");
#endif
    }
    // The command word is matched once, so a leading part warns once.
    enum { T_ADD_OR_DELETE, T_FLUSH, T_LIST } command;
    if (_substrcmp(av[0], "add") == 0 || _substrcmp(av[0], "delete") == 0)
        command = T_ADD_OR_DELETE;
    else if (_substrcmp(av[0], "flush") == 0)
        command = T_FLUSH;
    else if (_substrcmp(av[0], "list") == 0)
        command = T_LIST;
    else if (do_all)
        fw_errx(EX_FW_USAGE, "table number required");
    else
        fw_errx(EX_FW_USAGE, "invalid table command %s", av[0]);
    if (do_all && command == T_ADD_OR_DELETE)
        fw_errx(EX_FW_USAGE, "table number required");

    if (command != T_ADD_OR_DELETE) {
        // The given table, or every table in all-tables mode.
#if KOLVD_FW_ABI >= 73
        const uint32_t last = do_all ? tables_max : (uint32_t)ent.tbl + 1;
#else
        const uint32_t last = (uint32_t)ent.tbl + 1;
#endif
        for (uint32_t t = ent.tbl; t < last; t++) {
            uint16_t tbl = (uint16_t)t;
            if (command == T_LIST) {
                ent.tbl = tbl;
                table_list(ent, do_all);
            } else if (do_cmd(IP_FW_TABLE_FLUSH, &tbl, sizeof tbl) < 0) {
                fw_err(EX_FW_OSERR, "setsockopt(IP_FW_TABLE_FLUSH)");
            }
        }
        return;
    }

    const bool do_add = av[0][0] == 'a';
    ac--;
    av++;
    if (ac == 0)
        fw_errx(EX_FW_USAGE, "IP address required");
    char *slash = strchr(av[0], '/');
    if (slash != nullptr) {
        *slash++ = '\0';
        long width = leading_int(slash);
        if (width > 32 || width < 0)
            fw_errx(EX_FW_DATAERR, "bad width ``%s''", slash);
        ent.masklen = (uint8_t)width;
    } else {
        ent.masklen = 32;
    }
    struct in_addr addr;
    if (lookup_host(av[0], &addr) != 0)
        fw_errx(EX_FW_NOHOST, "hostname ``%s'' unknown", av[0]);
    ent.addr = addr.s_addr;
    ac--;
    av++;
    if (do_add && ac > 0) {
        if (strchr(av[0], '.') == nullptr && starts_with_digit(av[0])) {
            ent.value = (uint32_t)strtoul(av[0], nullptr, 0);
        } else {
            struct in_addr v;
            if (lookup_host(av[0], &v) != 0)
                fw_errx(EX_FW_NOHOST, "hostname ``%s'' unknown", av[0]);
            ent.value = ntohl(v.s_addr);
        }
    } else {
        ent.value = 0;
    }
    if (do_cmd(do_add ? IP_FW_TABLE_ADD : IP_FW_TABLE_DEL, &ent, sizeof ent) < 0) {
        // Under -q an entry already there is replaced, and a missing
        // one deleted in silence.
        if (!(co.do_quiet && errno == (do_add ? EEXIST : ESRCH)))
            fw_err(EX_FW_OSERR, "setsockopt(IP_FW_TABLE_%s)", do_add ? "ADD" : "DEL");
        if (do_add) {
            do_cmd(IP_FW_TABLE_DEL, &ent, sizeof ent);
            if (do_cmd(IP_FW_TABLE_ADD, &ent, sizeof ent) < 0)
                fw_err(EX_FW_OSERR, "setsockopt(IP_FW_TABLE_ADD)");
        }
    }
}
