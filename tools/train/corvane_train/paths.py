"""Where run outputs may go."""
import os


def inside_repo(path: str) -> bool:
    """True when `path` lies inside the repository this tool lives in."""
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.abspath(os.path.join(here, "..", "..", ".."))
    if not os.path.exists(os.path.join(repo, ".git")):
        return False
    return os.path.commonpath([repo, os.path.abspath(path)]) == repo
