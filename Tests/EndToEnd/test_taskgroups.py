"""End-to-end: task groups from the configuration. The real ValdrinControl
reads the groups and core sets of section SysCpuMultiCore on a board with a
chosen number of cores (VALDRIN_CORES), logs what it made of them, goes to
safe mode when a group's core set is wrong, and still shuts down cleanly."""

import unittest

from runtime import RuntimeTestCase


class TaskGroupsTest(RuntimeTestCase):
    def run_with(self, cores, configuration):
        """Starts the runtime on a board of that many cores with the
        configuration, stops it when it is ready; its console lines."""
        self.write_config(configuration)
        rt = self.run_until_ready(env={"VALDRIN_CORES": str(cores)})
        self.assertGreaterEqual(rt.index("VALDRIN Control shutdown done"), 0, rt.console())
        return rt.lines

    def logged(self, lines, text):
        return any(text in line for line in lines)

    def test_configured_groups_on_a_multi_core_board(self):
        lines = self.run_with(4, "[SysCpuMultiCore]\nIecCoreSet={1..MAXCOREID}\n"
                                 "TaskGroup.0.Name=Motion\nTaskGroup.0.Option=2\nTaskGroup.0.CoreSet={MAXCOREID}\n"
                                 "TaskGroup.1.Name=Spread\nTaskGroup.1.Option=1\n"
                                 "TaskGroup.1.CoreSet={ MAXCOREID-1 .. MAXCOREID }\n")
        text = "\n".join(lines)
        self.assertTrue(self.logged(lines, "MultiCore support: [activated], all cores are used"), text)
        self.assertTrue(self.logged(lines, "Number of available cores: 4"), text)
        self.assertFalse(self.logged(lines, "Configuration of taskgroup"), text)
        self.assertFalse(self.logged(lines, "Switch to safe mode"), text)
        # The platform's console trace at the start of the task component,
        # and which scheduling the task priorities get on this host.
        self.assertTrue(self.logged(lines, "timer resolution: "), text)
        self.assertTrue(self.logged(lines, "Task priorities: real-time scheduling (SCHED_FIFO)")
                        or self.logged(lines, "Task priorities: normal scheduling (SCHED_OTHER)"), text)

    def test_a_wrong_core_set_is_logged_and_puts_the_runtime_into_safe_mode(self):
        lines = self.run_with(4, "[SysCpuMultiCore]\n"
                                 "TaskGroup.0.Name=Good\nTaskGroup.0.Option=2\nTaskGroup.0.CoreSet={1}\n"
                                 "TaskGroup.1.Name=Beyond\nTaskGroup.1.Option=2\nTaskGroup.1.CoreSet={7}\n"
                                 "TaskGroup.2.Name=Braces\nTaskGroup.2.CoreSet=0,1\n")
        text = "\n".join(lines)
        self.assertTrue(self.logged(lines, "Configuration of taskgroup <taskgroup>Beyond</taskgroup> "
                                           "with coreset {7} failed"), text)
        self.assertTrue(self.logged(lines, "Configuration of taskgroup <taskgroup>Braces</taskgroup> "
                                           "with coreset 0,1 failed"), text)
        self.assertFalse(self.logged(lines, "<taskgroup>Good</taskgroup>"), text)
        self.assertTrue(self.logged(lines, "Error: Component <cmp>SysCpuMultiCore</cmp> init"), text)
        self.assertTrue(self.logged(lines, "Switch to safe mode"), text)

    def test_a_single_core_board_reads_no_groups(self):
        lines = self.run_with(1, "[SysCpuMultiCore]\nTaskGroup.0.Name=Ignored\nTaskGroup.0.CoreSet={5}\n")
        text = "\n".join(lines)
        self.assertTrue(self.logged(lines, "MultiCore support: [deactivated], process is bound to core 0"), text)
        self.assertTrue(self.logged(lines, "Number of available cores: 1"), text)
        self.assertFalse(self.logged(lines, "Configuration of taskgroup"), text)


if __name__ == "__main__":
    unittest.main()
