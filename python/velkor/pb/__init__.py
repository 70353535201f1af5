"""Generated protobuf messages of the gateway: api_pb2, type_pb2, Quotation_pb2."""
