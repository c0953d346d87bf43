// The interpreter's front end: splitting, joining, option letters, prefixes,
// dispatch, the word-table limits, and the two entry points.
#include "test_ipfw_fixture.h"

namespace kolvd_test_ipfw_frontend {

using namespace kolvd_test_ipfw;

class Frontend : public IpfwTest {};

TEST_F(Frontend, TooFewWordsOrNoCommand)
{
    EXPECT_EQ(run("ipfw"), 1);
    EXPECT_EQ(run(""), 1);
    EXPECT_EQ(fw_requests(), 0u);

    EXPECT_EQ(run("ipfw -q"), 1);
    EXPECT_TRUE(logged(LOG_T_FW, "bad arguments, for usage summary ``ipfw''"));
    EXPECT_EQ(run("ipfw pipe"), 1);
    EXPECT_TRUE(logged(LOG_T_FW, "missing command"));
    EXPECT_EQ(run("ipfw -h delete 100"), 1); // h: nothing dispatched
    EXPECT_EQ(fw_requests(), 0u);

    // A whole command text that is only blanks and a comment.
    EXPECT_EQ(run_words({"ipfw", " \t # nothing"}, nullptr), 1);
}

TEST_F(Frontend, BadCommandIsLoggedAndDispatched)
{
    EXPECT_EQ(run("ipfw frobnicate 1"), 0);
    EXPECT_TRUE(logged(LOG_T_FW, "Bad IPFW command"));
    // A set prefix skips the first table: add is a bad command there.
    EXPECT_EQ(run("ipfw set 3 add 100 allow ip from any to any"), 0);
    EXPECT_EQ(logs().size(), 2u);
    // The nat prefix has no config command.
    EXPECT_EQ(run("ipfw nat 1 config ip 10.0.0.1"), 0);
    EXPECT_EQ(logs().size(), 3u);
    EXPECT_EQ(fw_requests(), 0u);
}

TEST_F(Frontend, SingleTextPathCompactsAndDropsComment)
{
    // Two words: the second is a whole command text; tabs are blanks there.
    EXPECT_EQ(run("ipfw delete\t\t100\t101#\tcomment\t102"), 0);
    auto del = trace.of(IP_FW_DEL);
    ASSERT_EQ(del.size(), 2u);
    EXPECT_EQ(del[0].word(), 100u);
    EXPECT_EQ(del[1].word(), 101u);

    // Leading blanks go, runs of blanks shrink, blanks after a comma go, a
    // trailing blank goes: "delete 100,101 102".
    trace.requests.clear();
    EXPECT_EQ(run_words({"ipfw", "  \r delete \t 100,  101  \n\v102 \f"}, nullptr), 0);
    del = trace.of(IP_FW_DEL);
    ASSERT_EQ(del.size(), 2u);
    EXPECT_EQ(del[0].word(), 100u); // leading value of "100,101"
    EXPECT_EQ(del[1].word(), 102u);
}

TEST_F(Frontend, FlushThroughTheSingleTextPath)
{
    EXPECT_EQ(run("ipfw flush"), 0);
    EXPECT_EQ(trace.of(IP_FW_FLUSH).size(), 1u);
}

TEST_F(Frontend, CommasJoinWordsInLongLines)
{
    std::string err = err_of("ipfw show 100, 101,102");
    EXPECT_EQ(err, "kolvd: invalid rule number: 100,101,102\n");
}

TEST_F(Frontend, NumberBeforeCommandIsSwapped)
{
    EXPECT_EQ(run("ipfw 100 delete"), 0);
    auto del = trace.of(IP_FW_DEL);
    ASSERT_EQ(del.size(), 1u);
    EXPECT_EQ(del[0].word(), 100u);

    // The first word plays no part: any word behaves as "ipfw".
    EXPECT_EQ(run("whatever 101 delete"), 0);
    EXPECT_EQ(trace.of(IP_FW_DEL).size(), 2u);
}

TEST_F(Frontend, PipeAndQueuePrefixes)
{
    EXPECT_EQ(run("ipfw -q pipe 7 config bw 512Kbit/s"), 0);
    EXPECT_EQ(co.do_pipe, 1);
    auto cfg = trace.of(IP_DUMMYNET_CONFIGURE);
    ASSERT_EQ(cfg.size(), 1u);
    EXPECT_EQ(cfg[0].as<dn_pipe>().pipe_nr, 7);
    EXPECT_EQ(cfg[0].as<dn_pipe>().bandwidth, 512000);

    EXPECT_EQ(run("ipfw -q queue 7 config pipe 7 weight 10"), 0);
    EXPECT_EQ(co.do_pipe, 2);
    cfg = trace.of(IP_DUMMYNET_CONFIGURE);
    ASSERT_EQ(cfg.size(), 2u);
    EXPECT_EQ(cfg[1].as<dn_pipe>().fs.fs_nr, 7);
    EXPECT_EQ(cfg[1].as<dn_pipe>().fs.parent_nr, 7);

    // "que" is a leading part of "queue": selected, with the warning.
    std::string err = err_of("ipfw -q que 8 config pipe 7");
    EXPECT_NE(err.find("kolvd: DEPRECATED: 'que' matched 'queue' as a sub-string\n"),
              std::string::npos);
    EXPECT_EQ(trace.of(IP_DUMMYNET_CONFIGURE).back().as<dn_pipe>().fs.fs_nr, 8);

    // "p" is always the pipe prefix, never print.
    EXPECT_EQ(run("ipfw p"), 1);
    EXPECT_TRUE(logged(LOG_T_FW, "missing command"));
    // config without a prefix is no command of the first table.
    EXPECT_EQ(run("ipfw config 7"), 0);
    EXPECT_TRUE(logged(LOG_T_FW, "Bad IPFW command"));
}

TEST_F(Frontend, LeadingPartsChooseInTableOrder)
{
    // "d" selects disable (first table), not delete.
    std::string err = err_of("ipfw d firewall");
    EXPECT_NE(err.find("'d' matched 'disable'"), std::string::npos);
    long v = -1;
    ASSERT_TRUE(sim_kernel().sysctl_value("net.inet.ip.fw.enable", &v));
    EXPECT_EQ(v, 0);
    EXPECT_EQ(trace.of(IP_FW_DEL).size(), 0u);
    // "s" alone is the set command; followed by a number, the set prefix.
    testing::internal::CaptureStdout();
    run("ipfw s show");
    EXPECT_EQ(testing::internal::GetCapturedStdout().substr(0, 8), "enable 0");
    EXPECT_EQ(run("ipfw s 3 delete 100"), 0);
    EXPECT_EQ(trace.of(IP_FW_DEL).back().word(), IPFW_DEL_WORD(IPFW_DEL_RULE_IN_SET, 3, 100));
}

TEST_F(Frontend, OptionLettersFollowPosixRules)
{
    EXPECT_EQ(run("ipfw -s5 -qf -N -- delete 100"), 0);
    EXPECT_EQ(co.do_sort, 5);
    EXPECT_EQ(co.do_quiet, 1);
    EXPECT_EQ(co.do_resolv, 1);
    EXPECT_EQ(trace.of(IP_FW_DEL).size(), 1u);

    EXPECT_EQ(run("ipfw -s 12 -bdetTSvi zero"), 0);
    EXPECT_EQ(co.do_sort, 12);
    EXPECT_EQ(co.comment_only, 1);
    EXPECT_EQ(co.do_compact, 1);
    EXPECT_EQ(co.do_dynamic, 1);
    EXPECT_EQ(co.do_expired, 1);
    EXPECT_EQ(co.do_time, 2);
    EXPECT_EQ(co.show_sets, 1);
    EXPECT_EQ(co.verbose, 1);
    EXPECT_EQ(co.do_value_as_ip, 1);

    // Options stop at the first word that is not one: "-n" after the
    // command is not an option, and words are not reordered.
    EXPECT_EQ(run("ipfw delete 101 -n"), 0);
    EXPECT_EQ(co.test_only, 0);
    EXPECT_EQ(trace.of(IP_FW_DEL).back().word(), 101u);

    int r = 0;
    EXPECT_EQ(err_of("ipfw -x delete 102", &r), "kolvd: illegal option -- x\n");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(err_of("ipfw -s", &r), "kolvd: option requires an argument -- s\n");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(trace.of(IP_FW_DEL).size(), 2u);

    // The scan restarts with every command.
    EXPECT_EQ(run("ipfw -q delete 103"), 0);
    EXPECT_EQ(trace.of(IP_FW_DEL).back().word(), 103u);
}

TEST_F(Frontend, OptionsPersistPrefixesDoNot)
{
    EXPECT_EQ(run("ipfw -n delete 100"), 0);
    EXPECT_EQ(run("ipfw delete 101"), 0);
    EXPECT_EQ(co.test_only, 1);
    EXPECT_EQ(fw_requests(), 0u); // no kernel request at all under -n

    co.test_only = 0;
    EXPECT_EQ(run("ipfw set 3 delete 100"), 0);
    EXPECT_EQ(co.use_set, 4);
    EXPECT_EQ(run("ipfw delete 100"), 0);
    EXPECT_EQ(co.use_set, 0);
    auto del = trace.of(IP_FW_DEL);
    ASSERT_EQ(del.size(), 2u);
    EXPECT_EQ(del[0].word(), IPFW_DEL_WORD(IPFW_DEL_RULE_IN_SET, 3, 100));
    EXPECT_EQ(del[1].word(), 100u);
}

TEST_F(Frontend, SetPrefixNumberIsChecked)
{
    EXPECT_FATAL(run("ipfw set 32 delete 1"), 65, lit("kolvd: invalid set number 32\n"));
    EXPECT_FATAL(run("ipfw set 3x delete 1"), 65, lit("kolvd: invalid set number 3x\n"));
    EXPECT_EQ(run("ipfw set 31 delete 1"), 0);
    EXPECT_EQ(trace.of(IP_FW_DEL).back().word(), IPFW_DEL_WORD(IPFW_DEL_RULE_IN_SET, 31, 1));
}

TEST_F(Frontend, LinesThatDoNotFitAreRefusedWhole)
{
    std::string many = "ipfw delete";
    for (int i = 0; i < 31; i++)
        many += " " + std::to_string(100 + i);
    EXPECT_EQ(run(many), 1); // 33 words
    std::string word47(47, '1');
    EXPECT_EQ(run("ipfw -q delete " + std::string(48, '1')), 1);
    EXPECT_EQ(fw_requests(), 0u);
    EXPECT_EQ(logs().size(), 2u);
    EXPECT_EQ(logs()[0].first, LOG_T_FW);
    EXPECT_EQ(logs()[0].second.rfind("ipfw command refused, more than 32 words", 0), 0u);

    // 32 words and 47-character words still run.
    many = "ipfw delete";
    for (int i = 0; i < 30; i++)
        many += " " + std::to_string(100 + i);
    EXPECT_EQ(run(many), 0);
    EXPECT_EQ(trace.of(IP_FW_DEL).size(), 30u);
    EXPECT_EQ(run("ipfw -q zero " + word47), 0);
    EXPECT_TRUE(logged(LOG_T_FW, "Error when zeroing ipfw rule"));
}

TEST_F(Frontend, CounterOfMissingRuleStaysAsLeft)
{
    put_rule(100, 2, "10.0.0.5");
    traffic("10.0.0.5", 1500);
    uint64_t v = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ipfw_counter(123, &v), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kolvd: rule 123 does not exist\n");
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(ipfw_counter(100, &v), 0);
    EXPECT_EQ(v, 1500u);
}

TEST_F(Frontend, HelpersAllocateAndRead)
{
    char **av = (char **)safe_calloc(3, sizeof(char *));
    for (int i = 0; i < 3; i++) {
        av[i] = (char *)safe_calloc(4, 1);
        EXPECT_EQ(av[i][0], 0);
    }
    av[0] = (char *)safe_realloc(av[0], 4096);
    free_args(3, av);

    unsigned char bytes[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t want;
    memcpy(&want, bytes + 1, 8);
    EXPECT_EQ(align_uint64(bytes + 1), want);
}

TEST_F(Frontend, SocketFailureIsFatal)
{
    // The socket is opened by the first kernel request of the process; a
    // fresh process (the death test's child) may still have it open from
    // earlier tests, so only the report form is checked when it fails.
    sim_kernel().fail("socket", EACCES);
    sim_kernel().fail("IP_FW_FLUSH", EACCES);
    EXPECT_FATAL(run("ipfw -q flush"), 69, "kolvd: setsockopt\\(IP_FW_FLUSH\\)|kolvd: socket");
}

} // namespace kolvd_test_ipfw_frontend
