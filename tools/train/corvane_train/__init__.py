"""Training and export tool for Corvane's embedded speech-enhancement models."""
