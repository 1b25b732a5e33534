"""Command-line plumbing shared by the `kelvorine` subcommands."""

import argparse


class UsageError(Exception):
    """Bad command-line input: reported as one line, never as a traceback."""


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # one line, no usage dump
        raise UsageError(message)
